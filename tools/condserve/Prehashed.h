// A string key looked up with its hash computed once, for every table (or
// layer of tables) it is looked up in: the tables hash their own keys with
// the same function, and take a Prehashed's hash as it is.
//
//   using Map = std::unordered_map<std::string, int,
//                                  PrehashedHash<std::hash<std::string_view>>,
//                                  PrehashedEqual>;
//   Prehashed key{path, std::hash<std::string_view>()(path)};
//   for (const Map* map : layers) map->find(key);

#ifndef CONDENGINE_TOOLS_CONDSERVE_PREHASHED_H_
#define CONDENGINE_TOOLS_CONDSERVE_PREHASHED_H_

#include <cstddef>
#include <string_view>

namespace condserve {

struct Prehashed {
  std::string_view key;
  std::size_t hash;  // Of()(key), as the table's PrehashedHash<Of> makes it
};

// The tables' hash: `Of` of a key, the hash a Prehashed carries.
template <typename Of>
struct PrehashedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return Of()(key); }
  std::size_t operator()(const Prehashed& key) const { return key.hash; }
};

struct PrehashedEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return a == b;
  }
  bool operator()(const Prehashed& a, std::string_view b) const {
    return a.key == b;
  }
  bool operator()(std::string_view a, const Prehashed& b) const {
    return a == b.key;
  }
};

}  // namespace condserve

#endif  // CONDENGINE_TOOLS_CONDSERVE_PREHASHED_H_
