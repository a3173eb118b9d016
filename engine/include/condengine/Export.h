// CONDENGINE_EXPORT marks the declarations of CondEngine's public interface.
// The library is compiled with hidden symbols; in a shared build only what is
// marked is exported. For callers the macro changes nothing.
#ifndef CONDENGINE_EXPORT_H_
#define CONDENGINE_EXPORT_H_

#if defined(CONDENGINE_BUILDING_LIBRARY)
#define CONDENGINE_EXPORT __attribute__((visibility("default")))
#else
#define CONDENGINE_EXPORT
#endif

#endif  // CONDENGINE_EXPORT_H_
