// The one error value of the index and of the search library above it
// (condsearch::Status is this type): what went wrong, as a code and a
// one-line message naming the thing it went wrong with (a path, an option, a
// line), the errno where the system gave one, and the path concerned where
// there is one. Functions return it, never throw it; a front end prints the
// message in one place (condgrep as "condgrep: MESSAGE").
//
//   condindex::Status status = condindex::DropIndex(directory);
//   if (!status.ok()) std::fprintf(stderr, "%s\n", status.message().c_str());
//
// Thread safety: a Status is a plain value.

#ifndef CONDENGINE_INDEX_CONDINDEX_STATUS_H_
#define CONDENGINE_INDEX_CONDINDEX_STATUS_H_

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace condindex {

class Status {
 public:
  enum class Code {
    kOk,
    kNotFound,  // there is no such thing (no index, no file)
    kCorrupt,   // truncated, damaged or not an index
    kVersion,   // an index of another format version
    kIoError,   // a system call failed; the message says which and on what
    kInvalidArgument,
    kRefused,  // not used, for safety: another user's, writable by others,
               // or not an index
  };

  Status() = default;  // success

  // A failure of `code` described by `message`, which names what failed.
  static Status Error(Code code, std::string message, int errnum = 0,
                      std::string path = {}) {
    return Status(code, std::move(message), errnum, std::move(path));
  }
  // A failure described by `message`: an I/O error when the system gave
  // `errnum`, otherwise an invalid argument.
  static Status Error(std::string message, int errnum = 0) {
    return Status(errnum ? Code::kIoError : Code::kInvalidArgument,
                  std::move(message), errnum, {});
  }
  // A failure of a system call: "SUBJECT: strerror(errnum)", or with no
  // subject just the system's text.
  static Status FromErrno(std::string_view subject, int errnum) {
    std::string message(subject);
    if (!message.empty()) message += ": ";
    message += std::strerror(errnum);
    return Status(Code::kIoError, std::move(message), errnum, {});
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  int errnum() const { return errnum_; }  // 0 when the system gave none
  const std::string& path() const { return path_; }  // may be empty

  // The same failure, its message put after `subject` and ": ".
  Status About(std::string_view subject) const {
    if (ok()) return *this;
    return Status(code_, std::string(subject) + ": " + message_, errnum_,
                  path_);
  }

 private:
  Status(Code code, std::string message, int errnum, std::string path)
      : code_(code),
        message_(std::move(message)),
        errnum_(errnum),
        path_(std::move(path)) {}

  Code code_ = Code::kOk;
  std::string message_;
  int errnum_ = 0;
  std::string path_;
};

}  // namespace condindex

#endif  // CONDENGINE_INDEX_CONDINDEX_STATUS_H_
