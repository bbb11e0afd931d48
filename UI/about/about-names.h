// Addresses behind the links of the version, help and about dialogs, and the about component's
// resources.
#pragma once

// The usage-tutorial video on the maker's file host.
inline constexpr char kTutorialVideoUrl[] =
    "https://file.xoextendscreen.example/video/xo-extend-screen-tutorial.mp4";
// Pages on the maker's web host.
inline constexpr char kUserAgreementPath[] = "/user_agreement.html";
inline constexpr char kPrivacyPolicyPath[] = "/privacy_policy.html";

// Registers the component's pictures (":/image/app_logo.png"); a static library's resources are
// dropped by the linker otherwise. Safe to call more than once; the dialogs call it themselves.
void InitAboutResources();
