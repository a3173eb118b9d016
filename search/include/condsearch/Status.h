// The search library's error value is the index's: condindex::Status (see
// <condindex/Status.h>), one type for the walk, the reader, the matcher and
// the index, so that a front end prints every message in one place
// (condgrep as "condgrep: MESSAGE").

#ifndef CONDENGINE_SEARCH_STATUS_H_
#define CONDENGINE_SEARCH_STATUS_H_

#include <condindex/Status.h>

namespace condsearch {

using Status = condindex::Status;

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_STATUS_H_
