#include "Flow/InterfaceState.h"

bool RunInProgress = false;
float ProgressTarget = 0.0f;
int ProgressExpected = 0;
float ProgressStartTime = 0.0f;
int ProgressLinesAtStart = 0;
bool ServerDialogRequested = false;
bool PrebenchWindowOpen = false;
bool BenchHistoryOpen = false;
bool SignInRequested = false;
bool ServerWaitShown = false;
bool NoCaptchaRequired = false;
CaptchaScoreValues CaptchaScore;
