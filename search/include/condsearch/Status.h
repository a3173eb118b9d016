// The search library's one error value: what went wrong, naming the thing it
// went wrong with (a path, an option, a line), and the errno where the system
// gave one. The reader, the matcher and the walk return it; a front end
// prints it (condgrep as "condgrep: MESSAGE").

#ifndef CONDENGINE_SEARCH_STATUS_H_
#define CONDENGINE_SEARCH_STATUS_H_

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace condsearch {

class Status {
 public:
  Status() = default;  // success

  // A failure described by `message`, which names what failed.
  static Status Error(std::string message, int errnum = 0) {
    return Status(std::move(message), errnum);
  }
  // A failure of a system call: "SUBJECT: strerror(errnum)", or with no
  // subject just the system's text.
  static Status FromErrno(std::string_view subject, int errnum) {
    std::string message(subject);
    if (!message.empty()) message += ": ";
    message += std::strerror(errnum);
    return Status(std::move(message), errnum);
  }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }
  int errnum() const { return errnum_; }  // 0 when the system gave none

  // The same failure, its message put after `subject` and ": ".
  Status About(std::string_view subject) const {
    if (ok()) return *this;
    return Status(std::string(subject) + ": " + message_, errnum_);
  }

 private:
  Status(std::string message, int errnum)
      : failed_(true), message_(std::move(message)), errnum_(errnum) {}

  bool failed_ = false;
  std::string message_;
  int errnum_ = 0;
};

}  // namespace condsearch

#endif  // CONDENGINE_SEARCH_STATUS_H_
