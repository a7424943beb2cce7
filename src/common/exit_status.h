// The exit statuses of a zelk process, named once.
#pragma once

namespace zelk {

// A command that did its work; a listener that was told to stop, signed off,
// reached its pulse deadline or delivered once.
inline constexpr int kExitDone = 0;
// A command that failed or matched nothing; a listener that found another
// one for its id, could not bind, or could not start its hand-off child.
inline constexpr int kExitFailed = 1;
// A command line that could not be parsed or checked.
inline constexpr int kExitUsage = 2;
// A listener under a supervising wrapper that leaves the hand-off to it.
inline constexpr int kExitHandoffDeferred = 2;
// A hand-off child that leaves starting the newest executable to its parent.
inline constexpr int kExitHandoffBubble = 42;
// A process that ends on a fatal stop.
inline constexpr int kFatalExitStatus = 101;

}  // namespace zelk
