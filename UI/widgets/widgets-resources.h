// The pictures of the custom widgets (":/image/user_default_login_img.png" and the avatar's round
// frame), kept in this library's own resource file.
//
// GUI thread. Safe to call more than once; the widgets that need the pictures call it themselves.
#pragma once

void InitWidgetsResources();
