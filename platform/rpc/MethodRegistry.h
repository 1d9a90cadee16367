#pragma once
// The remote methods a server offers, by name, with the kinds of their
// parameters and result. Calls are checked against these before a method
// runs, so a method reads its arguments without checking them again.
//
//   registry.addFor<Methods>("EchoString", {Kind::Text}, Kind::Text,
//       [](Methods& m, CallArgs& a) { return Arg::text(m.echoString(a.text(0))); });
//   registry.addFor<Methods>("ExecDownloadX", {Kind::Text, out(Kind::Int64)}, Kind::Stream, ...);

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rpc/Arg.h"
#include "platform/rpc/RpcError.h"
#include "platform/rpc/SessionObject.h"

namespace ostrel::rpc {

enum class Direction { In, Out, InOut };

struct Param {
  Param(Kind k, Direction d = Direction::In) : kind(k), direction(d) {}  // NOLINT: {Kind::Text} lists
  Kind kind;
  Direction direction;
  // The client sends a value for it.
  bool sent() const { return direction != Direction::Out; }
  // The server sends its value back.
  bool returned() const { return direction != Direction::In; }
};

inline Param out(Kind kind) { return {kind, Direction::Out}; }
inline Param inOut(Kind kind) { return {kind, Direction::InOut}; }

// The arguments of one call, one per declared parameter in declaration
// order; out parameters start at their kind's neutral value.
class CallArgs {
 public:
  CallArgs(std::vector<Param> params, std::vector<Arg> values);

  std::size_t size() const { return values_.size(); }
  const Arg& operator[](std::size_t index) const;

  const std::string& text(std::size_t index) const { return (*this)[index].asText(); }
  std::int32_t integer(std::size_t index) const { return (*this)[index].asInteger(); }
  bool boolean(std::size_t index) const { return (*this)[index].asBoolean(); }
  std::int64_t int64(std::size_t index) const { return (*this)[index].asInt64(); }
  // The stream of an in parameter; null when the client sent "no stream".
  ByteSource* stream(std::size_t index) const { return (*this)[index].asStream(); }

  // Sets an out or in-out parameter; throws RpcError for another kind.
  void set(std::size_t index, Arg value);

  // The values of the out and in-out parameters, in order.
  std::vector<Arg> returnedValues() const;

 private:
  std::vector<Param> params_;
  std::vector<Arg> values_;
};

class SessionObject;

// Runs one call; returns the result (Arg() for a method without one).
using MethodHandler = std::function<Arg(SessionObject&, CallArgs&)>;

struct MethodDef {
  std::string name;
  std::vector<Param> params;
  Kind result = Kind::None;
  MethodHandler handler;
};

class MethodRegistry {
 public:
  // Throws RpcError for a name already taken or a stream out parameter
  // (streams go one way: in as an argument, out as the result).
  void add(std::string name, std::vector<Param> params, Kind result, MethodHandler handler);

  // The same, for a handler that takes the concrete session object type.
  template <class Object, class Fn>
  void addFor(std::string name, std::vector<Param> params, Kind result, Fn fn) {
    add(std::move(name), std::move(params), result,
        [fn = std::move(fn)](SessionObject& object, CallArgs& args) -> Arg {
          auto* typed = dynamic_cast<Object*>(&object);
          if (typed == nullptr) throw RpcError("The session object does not serve this method.");
          return fn(*typed, args);
        });
  }

  // Null when there is no such method (names match exactly).
  const MethodDef* find(std::string_view name) const;

  // Checks the values a client sent (one per in and in-out parameter)
  // against the method and builds its arguments; throws RemoteError saying
  // what does not fit.
  CallArgs bind(const MethodDef& method, std::vector<Arg> sent) const;

  std::vector<std::string> names() const;

 private:
  std::map<std::string, MethodDef, std::less<>> methods_;
};

}  // namespace ostrel::rpc
