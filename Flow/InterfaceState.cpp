/*
 * Holds the storage behind the shared interface state; everything starts out false or zero, so
 * nothing is open or running at first.
 */
#include "Flow/InterfaceState.h"

bool RunInProgress = false;
float ProgressTarget = 0.0f;
int ProgressExpected = 0;
// RunProgress replaces a stored -1 with the current time; a zero counts as a start already set.
float ProgressStartTime = 0.0f;
int ProgressLinesAtStart = 0;
bool ServerDialogRequested = false;
bool PrebenchWindowOpen = false;
bool BenchHistoryOpen = false;
bool SignInRequested = false;
bool ServerWaitShown = false;
bool NoCaptchaRequired = false;
bool LogConsoleOpen = false;
CaptchaScoreValues CaptchaScore;
bool StatsWindowOpen = false;
bool SettingsWindowOpen = false;
bool CreditsWindowOpen = false;
bool AudioMuted = false;
float SavedVolume = 0.0f;
bool ProMenuWasOpen = false;
bool ServerPopupOpen = false;
bool LaunchRequested = false;
bool EscapePressed = false;
bool SystemMenuOpened = false;
