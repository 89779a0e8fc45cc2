/*
 * Builds Error values and searches their cause trees. Constructors and factories fill a fresh
 * mutable ErrorNode, then move it into the Error's pointer-to-const, so copies can share it
 * unchanged. Wrap goes through WithCause to WithCauses: the new message copies the cause's text,
 * while the cause itself stays as a child for Is to visit.
 */
#include "pkg/base/error.h"

#include <stdexcept>

namespace base {

Error::Error(std::string message) {
  auto n = std::make_shared<detail::ErrorNode>();
  n->message = std::move(message);
  node_ = std::move(n);
}

Error::Error(const ErrorKind& kind) {
  auto n = std::make_shared<detail::ErrorNode>();
  n->message = std::string(kind.message());
  // The text is copied above but the kind is kept by address, so the ErrorKind object must outlive
  // every error made from it.
  n->kind = &kind;
  node_ = std::move(n);
}

Error Error::Wrap(std::string_view op, const Error& cause) {
  std::string msg;
  msg.reserve(op.size() + 2 + cause.message().size());
  msg.append(op).append(": ").append(cause.message());
  return WithCause(std::move(msg), cause);
}

Error Error::WithCause(std::string message, const Error& cause) { return WithCauses(std::move(message), {cause}); }

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  auto n = std::make_shared<detail::ErrorNode>();
  n->message = std::move(message);
  n->causes = std::move(causes);
  Error e;
  e.node_ = std::move(n);
  return e;
}

Error Error::OfKind(const ErrorKind& kind, std::string message) {
  auto n = std::make_shared<detail::ErrorNode>();
  n->message = std::move(message);
  n->kind = &kind;
  Error e;
  e.node_ = std::move(n);
  return e;
}

bool Is(const Error& err, const ErrorKind& kind) {
  const auto& n = err.node();
  if (n.kind == &kind) return true;
  for (const auto& c : n.causes) {
    if (Is(c, kind)) return true;
  }
  return false;
}

Error NotImplemented(std::string_view operation) {
  return Error::OfKind(ErrNotImplemented, "not implemented: " + std::string(operation));
}

Status Join(const std::vector<Error>& errs) {
  if (errs.empty()) return Status();
  std::string msg;
  for (size_t i = 0; i < errs.size(); ++i) {
    // The separator precedes each message but the first, so "a" and "b" give "a\nb" with no
    // trailing newline.
    if (i) msg.push_back('\n');
    msg += errs[i].message();
  }
  return Error::WithCauses(std::move(msg), errs);
}

void PanicBadAccess(const Error& err) {
  throw std::logic_error("base::Result: value() on an error result: " + err.message());
}

}  // namespace base
