// xo::BaseData: the empty second base of the program's data-holding dialogs. It carries no
// members and no virtual functions, so it adds nothing to a class's layout or behaviour.
#pragma once

namespace xo {

class BaseData {
 protected:
  BaseData() = default;
  ~BaseData() = default;
};

}  // namespace xo
