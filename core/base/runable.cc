/*
 * LambdaRunable keeps the callable moved in at construction and calls it whenever Run is invoked.
 */
#include "core/base/runable.h"

#include <utility>

namespace vm_base {

LambdaRunable::LambdaRunable(std::function<void()> body) : body_(std::move(body)) {}

LambdaRunable::~LambdaRunable() = default;

void LambdaRunable::Run() { body_(); }

}  // namespace vm_base
