#pragma once

// What a vm_base::Thread runs.

#include <functional>

namespace vm_base {

// The body of a thread. The thread calls Run() once, on itself.
class Runable {
 public:
  virtual ~Runable() = default;
  virtual void Run() = 0;
};

// A Runable that owns a copy of a callable. Run() on an empty callable throws
// std::bad_function_call, on the thread that runs it.
class LambdaRunable final : public Runable {
 public:
  explicit LambdaRunable(std::function<void()> body);
  ~LambdaRunable() override;
  LambdaRunable(const LambdaRunable&) = delete;
  LambdaRunable& operator=(const LambdaRunable&) = delete;

  void Run() override;

 private:
  std::function<void()> body_;
};

}  // namespace vm_base
