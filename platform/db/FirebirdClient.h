#pragma once
// Access to the Firebird client library's OO API, shared by the classes of
// this layer: the master interface, a throwing status that disposes itself,
// conversion of Firebird exceptions into DbError, and owning handles for the
// reference-counted interfaces.

#include <firebird/Interface.h>

#include <string>
#include <utility>

#include "platform/db/DbError.h"

namespace ostrel::db::fb {

Firebird::IMaster* master();
Firebird::IUtil* util();
// The dispatcher: embedded for plain paths, remote for "host:path".
Firebird::IProvider* provider();

// A throwing status wrapper over a fresh IStatus, disposed at scope end.
class Status {
 public:
  Status();
  ~Status();
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  Firebird::ThrowStatusWrapper* get() { return &wrapper_; }

 private:
  Firebird::ThrowStatusWrapper wrapper_;
};

// The status text, SQLCODE and GDS code of a Firebird exception.
DbError toDbError(const Firebird::FbException& e);

// Runs `f`, turning Firebird exceptions into DbError.
template <class F>
decltype(auto) translate(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const Firebird::FbException& e) {
    throw toDbError(e);
  }
}

// True when the error means the attachment itself is gone (server shut
// down, network lost), so it must be dropped and opened anew.
bool isConnectionLost(const DbError& e);
// Whether the error is a write that a read-only transaction turned away.
bool isReadOnlyRefusal(const DbError& e);

// Owns one reference of a Firebird interface and releases (or disposes)
// it at scope end.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() { reset(); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up ownership without releasing (after a call that released it).
  T* detach() { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) {
    if (p_ != nullptr) {
      if constexpr (requires { p_->release(); }) {
        p_->release();
      } else {
        p_->dispose();  // builders are disposable, not reference-counted
      }
    }
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace ostrel::db::fb
