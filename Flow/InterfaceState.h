// Process-wide flags and values that the interface shares with the command dispatcher
// and the session flow: whether a run is under way, what its progress bar aims at,
// which windows are asked for, and the captcha score the captcha window shows.
//
//     RunInProgress = true;            // StartEngine, LaunchPrebench
//     if (ServerDialogRequested) ...   // the interface opens the server dialog
//
// Plain values with no behaviour of their own. Main thread only.
#pragma once

// A PreBench or a benchmark run is under way (the progress bar is shown).
extern bool RunInProgress;
// Where the progress bar of a benchmark run stops before the result arrives.
extern float ProgressTarget;
// Expected seconds of the run.
extern int ProgressExpected;
// Session time the progress bar counts from; -1 until the interface sets it.
extern float ProgressStartTime;
// The log console's line count when the engine was started.
extern int ProgressLinesAtStart;
extern bool ServerDialogRequested;
extern bool PrebenchWindowOpen;
extern bool BenchHistoryOpen;
// The server dialog's "Sign in (Pro)" asks the next version-check reply to sign in.
extern bool SignInRequested;
// The "waiting for the server" notice is up.
extern bool ServerWaitShown;
// The last version-check reply asked for no captcha (requirement 0).
extern bool NoCaptchaRequired;
// The log console window is shown (the Settings' "Log" box; its "Close Console" clears it).
extern bool LogConsoleOpen;

// The finished captcha as its window scores it: kills and seconds against the
// expected time (mean, deviation) for that many kills.
struct CaptchaScoreValues
{
    int kills = 0;
    int seconds = 0;
    bool recalculate = false;
    float mean = 0.0f;
    float deviation = 0.0f;
};
extern CaptchaScoreValues CaptchaScore;

// The windows and menus of the main window (all false at start).
extern bool StatsWindowOpen;
extern bool SettingsWindowOpen;
extern bool CreditsWindowOpen;
// The Settings' "Mute" box and the volume it keeps for unmuting.
extern bool AudioMuted;
extern float SavedVolume;
// The first menu was open in the previous frame.
extern bool ProMenuWasOpen;
// The server dialog is open in this frame.
extern bool ServerPopupOpen;
// A launch was pressed while a captcha is required.
extern bool LaunchRequested;
// Escape was pressed while the mouse was free: the system menu opens (one frame).
extern bool EscapePressed;
// The system menu was opened and not yet seen closed.
extern bool SystemMenuOpened;
