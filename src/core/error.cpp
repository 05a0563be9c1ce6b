/*
 * Builds error values and answers questions about their chains. fromErrno makes an error from a
 * failed system call, wrap puts context around a cause, and sysErrno and is walk from the
 * outermost error down through the causes.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace brask {

Error Error::wrap(std::string_view context, Error cause) {
  Error e;
  e.message_.reserve(context.size() + 2 + cause.message_.size());
  e.message_.append(context).append(": ").append(cause.message_);
  // The message and kind are read before the next line moves the cause away. errno_ stays 0 here,
  // so sysErrno finds the number further down the chain.
  e.kind_ = cause.kind_;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string errnoText(int err) {
  // Go's syscall table words a few errors differently from glibc; keep the
  // common ones as Go prints them, lower-case the rest.
  switch (err) {
    case ENOENT: return "no such file or directory";
    case EACCES: return "permission denied";
    case EEXIST: return "file exists";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOSPC: return "no space left on device";
    case ELOOP: return "too many levels of symbolic links";
    case ECONNREFUSED: return "connection refused";
    default: break;
  }
  std::string s = std::strerror(err);
  // Lowers the first letter unless another capital follows, so "Invalid argument" becomes "invalid
  // argument" but an acronym keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op);
  // An empty path leaves no stray space, as in "getwd: permission denied".
  if (!path.empty()) msg.append(" ").append(path);
  msg.append(": ").append(errnoText(err));
  Error e(std::move(msg), err == ENOENT ? ErrorKind::not_found : ErrorKind::generic);
  e.errno_ = err;
  return e;
}

int Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get())
    if (e->errno_ != 0) return e->errno_;
  return 0;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get())
    if (e->kind_ == kind) return true;
  return false;
}

}  // namespace brask
