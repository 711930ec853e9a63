// Service: a named set of methods served over RPC ("Logic", "CrontabTask", ...). Each method
// takes its argument's MessagePack bytes and returns the reply's, or an error whose text travels
// to the caller. proto/call.h registers typed methods on it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/status.h"

namespace halyard::rpc {

// A method on the wire: the argument's MessagePack bytes in, the reply's out (or an error).
using RawHandler = std::function<Result<std::string>(std::string_view arg)>;

class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // Registers a method that works on MessagePack bytes directly.
  void RawMethod(std::string method, RawHandler fn) {
    methods_.emplace_back(std::move(method), std::move(fn));
  }

  // The registered methods, in registration order.
  const std::vector<std::pair<std::string, RawHandler>>& methods() const { return methods_; }

 private:
  std::string name_;
  std::vector<std::pair<std::string, RawHandler>> methods_;
};

}  // namespace halyard::rpc
