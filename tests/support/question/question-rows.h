// The question's rows as the person reads them: found by the address line they show. GUI thread
// only.
#pragma once

#include <string>

class ConnectApproval;
class QWidget;

namespace question_rows {

// The row of the device at `address` in the question on screen; null when the question is not
// shown or has no such row (a row taken away is hidden until it is deleted; one kept as a
// placeholder under a resting pointer is no row of a device).
QWidget* ShownRow(const ConnectApproval* approval, const std::string& address);

}  // namespace question_rows
