#include "platform/rpc/MethodRegistry.h"

namespace ostrel::rpc {

CallArgs::CallArgs(std::vector<Param> params, std::vector<Arg> values)
    : params_(std::move(params)), values_(std::move(values)) {}

const Arg& CallArgs::operator[](std::size_t index) const {
  if (index >= values_.size()) {
    throw RpcError("Argument " + std::to_string(index) + " does not exist; the method has " +
                   std::to_string(values_.size()) + ".");
  }
  return values_[index];
}

void CallArgs::set(std::size_t index, Arg value) {
  if (index >= values_.size() || !params_[index].returned()) {
    throw RpcError("Argument " + std::to_string(index) + " is not an out parameter.");
  }
  if (value.kind() != params_[index].kind) {
    throw RpcError(std::string("Out parameter ") + std::to_string(index) + " is of kind " +
                   kindName(params_[index].kind) + ", not " + kindName(value.kind()) + ".");
  }
  values_[index] = std::move(value);
}

std::vector<Arg> CallArgs::returnedValues() const {
  std::vector<Arg> out;
  for (std::size_t i = 0; i < params_.size(); ++i) {
    if (params_[i].returned()) out.push_back(values_[i]);
  }
  return out;
}

void MethodRegistry::add(std::string name, std::vector<Param> params, Kind result,
                         MethodHandler handler) {
  for (const auto& p : params) {
    if (p.kind == Kind::None) throw RpcError("Method \"" + name + "\": a parameter has no kind.");
    if (p.kind == Kind::Stream && p.returned()) {
      throw RpcError("Method \"" + name + "\": a stream cannot be an out parameter.");
    }
  }
  if (methods_.count(name) != 0) throw RpcError("Method \"" + name + "\" is registered twice.");
  MethodDef def{name, std::move(params), result, std::move(handler)};
  methods_.emplace(std::move(name), std::move(def));
}

const MethodDef* MethodRegistry::find(std::string_view name) const {
  const auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

CallArgs MethodRegistry::bind(const MethodDef& method, std::vector<Arg> sent) const {
  std::size_t expected = 0;
  for (const auto& p : method.params) expected += p.sent() ? 1 : 0;
  if (sent.size() != expected) {
    throw RemoteError("Method \"" + method.name + "\" takes " + std::to_string(expected) +
                      " argument(s), but " + std::to_string(sent.size()) + " were sent.");
  }
  std::vector<Arg> values;
  values.reserve(method.params.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < method.params.size(); ++i) {
    const Param& p = method.params[i];
    if (!p.sent()) {
      values.push_back(Arg::defaultOf(p.kind));
      continue;
    }
    Arg& value = sent[next++];
    if (value.kind() != p.kind) {
      throw RemoteError("Method \"" + method.name + "\": argument " + std::to_string(i + 1) +
                        " must be " + kindName(p.kind) + ", not " + kindName(value.kind()) + ".");
    }
    values.push_back(std::move(value));
  }
  return CallArgs(method.params, std::move(values));
}

std::vector<std::string> MethodRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, def] : methods_) out.push_back(name);
  return out;
}

}  // namespace ostrel::rpc
