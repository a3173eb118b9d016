// Fuzzes reading an index file: the input is the file, after a first byte
// that says whether its checksums are first made right (so that the checks
// behind them are reached too). Opened with every part checked, or with each
// part checked when used, it must be refused or accepted; an accepted one
// must answer every question — the summary, the trees, each record looked up
// by its name, the candidates of a condition and a verdict for each file —
// without reading out of bounds; a damaged posting list must turn every
// verdict into "read", and damage met later must be said; the full check of
// every checksum and list must end and say damage in one line.

#include <condengine/CondEngine.h>
#include <condindex/Index.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "index/Reader.h"

namespace {

// A directory of the process's own, removed when it exits. The name is
// never destroyed, so that the handler at exit can still use it.
const std::string& Directory() {
  static const std::string& directory = *new std::string([] {
    char pattern[] = "/tmp/condindex-fuzz-XXXXXX";
    Check(mkdtemp(pattern) != nullptr, "a directory can be made");
    std::atexit([] {
      unlink((Directory() + "/index").c_str());
      rmdir(Directory().c_str());
    });
    return std::string(pattern);
  }());
  return directory;
}

// Gives the file the checksums its bytes call for, where its sections lie
// within it.
void MendChecksums(std::string& bytes) {
  namespace format = condindex::format;
  if (bytes.size() < sizeof(format::Header)) return;
  auto header = format::Load<format::Header>(bytes.data());
  std::string_view sections[format::kSectionCount];
  for (unsigned s = 0; s < format::kSectionCount; ++s) {
    const format::SectionPlace& place = header.sections[s];
    if (place.offset > bytes.size() ||
        place.size > bytes.size() - place.offset) {
      return;
    }
    sections[s] = std::string_view(bytes).substr(place.offset, place.size);
  }
  std::string checks = format::ChunkChecksums(sections);
  const format::SectionPlace& place = header.sections[format::kChecks];
  if (checks.size() == place.size) {
    std::memcpy(bytes.data() + place.offset, checks.data(), checks.size());
  }
  header.checksChecksum =
      format::Checksum(bytes.data() + place.offset, place.size);
  header.headerChecksum =
      format::Checksum(&header, offsetof(format::Header, headerChecksum));
  std::memcpy(bytes.data(), &header, sizeof header);
}

void WriteIndex(const std::uint8_t* data, std::size_t size) {
  std::string path = Directory() + "/index";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0, "the index file can be written");
  Check(write(fd, data, size) == static_cast<ssize_t>(size),
        "the index file takes the input");
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) MendChecksums(bytes);
  WriteIndex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  size = bytes.size();
  static condengine::ConditionEngine* engine = [] {
    auto* prepared = new condengine::ConditionEngine;
    Check(prepared->Prepare("(abc and not def) or xy or (ghi and jkl)"),
          "the condition is usable");
    return prepared;
  }();
  for (condindex::Checks checks :
       {condindex::Checks::kAll, condindex::Checks::kWhenUsed}) {
    std::unique_ptr<condindex::Index> index;
    condindex::Status opened =
        condindex::Index::Open(Directory(), &index, checks);
    if (!opened.ok()) {
      Check(opened.message().find('\n') == std::string::npos,
            "a refusal is one line");
      continue;
    }
    condindex::IndexSummary summary = index->Summary();
    Check(summary.indexBytes == size, "the summary measures the file");
    for (const std::string& root : summary.roots) {
      Check(index->RootOf(root) == root, "a tree holds itself");
    }
    condindex::Narrowing narrowing(*index, *engine);
    const condindex::IndexFile& file = condindex::IndexParts::Base(*index);
    for (std::uint64_t id = 0; id < file.header.fileCount; ++id) {
      // Checked when opened whole, or now.
      if (!file.RecordSound(id)) {
        Check(checks == condindex::Checks::kWhenUsed,
              "an index opened whole has only sound records");
        continue;
      }
      condindex::format::FileRecord record = file.Record(id);
      std::string_view name = file.Name(record);
      // A record the hash does not reach is only searched directly; one it
      // reaches must be the name's.
      if (std::optional<std::uint64_t> found = file.FindFile(name)) {
        Check(file.Name(file.Record(*found)) == name,
              "a lookup finds its name");
      }
      condindex::Verdict verdict = narrowing.Check(name, nullptr);
      Check(narrowing.status().ok() || verdict == condindex::Verdict::kRead,
            "a damaged index reads every file");
      Check(verdict != condindex::Verdict::kDamaged || !narrowing.damage().ok(),
            "damage met is said");
    }
    narrowing.CandidateCount();
    // The check of every part finds what the checks when used found.
    condindex::Status verified = index->Verify();
    Check(verified.ok() || verified.message().find('\n') == std::string::npos,
          "damage found by the full check is said in one line");
    Check(!file.damaged() || !verified.ok(),
          "damage met when used is found by the full check");
  }
  return 0;
}
