// SingleApplicationWrapper: the program's Qt application class, the single-instance kit set up
// as the program uses it (secondary instances allowed, user/system scope with secondary
// notification, 1000 ms start-up timeout). The application object derives from it.
#pragma once

#include "platform/singleapp/single-application.h"

class SingleApplicationWrapper : public SingleApplication {
  Q_OBJECT

 public:
  SingleApplicationWrapper(int& argc, char** argv);
  ~SingleApplicationWrapper() override;
  SingleApplicationWrapper(const SingleApplicationWrapper&) = delete;
  SingleApplicationWrapper& operator=(const SingleApplicationWrapper&) = delete;

  static constexpr int kStartupTimeoutMs = 1000;
};
