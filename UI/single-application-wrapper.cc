/*
 * Builds the single-instance application with secondary instances allowed, user and system scope,
 * notification of the primary when a secondary starts, and kStartupTimeoutMs.
 */
#include "UI/single-application-wrapper.h"

SingleApplicationWrapper::SingleApplicationWrapper(int& argc, char** argv)
    : SingleApplication(argc, argv, true,
                        SingleApplication::User | SingleApplication::System |
                            SingleApplication::SecondaryNotification,
                        kStartupTimeoutMs) {}

SingleApplicationWrapper::~SingleApplicationWrapper() = default;
