// Building and updating the index (the condindex library) with the search
// library's own walk and reader: the index never walks a tree, so this walks
// the indexed trees with condsearch::Walk (every file and directory, hidden
// ones too, no ignore files, symbolic links not followed, `.git` directories
// left out as every search leaves them) and reads each new or changed file
// with condsearch::FileReader, so that the index sees a file exactly as a
// search reads it: a file a search cannot read (a line over the reader's
// limit, say) is not indexed, and every search reads it, and fails on it,
// as without the index.
//
//   condindex::UpdateOptions options;
//   options.addRoots = {"/src/linux"};
//   condindex::UpdateReport report;
//   condsearch::Status status = condsearch::UpdateIndex(
//       condindex::DefaultIndexDirectory(), options, &report);
//
// Thread safety: UpdateIndex may run in several threads and processes at
// once; the index's lock orders the updates.

#ifndef CONDENGINE_SEARCH_INDEXUPDATE_H_
#define CONDENGINE_SEARCH_INDEXUPDATE_H_

#include <condindex/Update.h>
#include <condsearch/Status.h>

#include <memory>
#include <string>

namespace condsearch {

// Brings the index in `directory` (created if missing) up to date with its
// trees and `options.addRoots`: see condindex::Update::Commit. Directories
// and files that cannot be read are said to `options.onWarning` and left to
// be searched directly. REQUIRES: some tree to index (the index's or added).
Status UpdateIndex(const std::string& directory,
                   const condindex::UpdateOptions& options,
                   condindex::UpdateReport* report);

// A reader of files for an update, on condsearch::FileReader: what a search
// would fail to read fails here too.
std::unique_ptr<condindex::ContentReader> NewContentReader();

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_INDEXUPDATE_H_
