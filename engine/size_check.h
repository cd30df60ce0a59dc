// The second datagram size that tells a policer from a host that limits its echo replies: both
// answer a load above their limit with losses and flat round trips, but a policer's limit
// holds in bytes, so requests a quarter the size come back about four times as often, while a
// host's limit holds in replies, the same number a second whatever their size.
#pragma once

#include "engine/load_phase.h"

// The load phase to address as options say, and where its first step reads as a policer, a
// short second load right after it with smaller requests at the same requests a second, within
// what is left of the budgets: the step's kind then says which it is. Worker thread, or the
// caller's; phase.Stop() ends either load.
LoadRunResult LoadWithSizeCheck(CLoadPhase& phase, const char* address, const LoadOptions& options);

// The replies a second a load without a step got back over its whole length, with an interval
// of two standard deviations of a count of replies: the held rate of a bucket that was empty
// from the start.
ReplyRate WholeLoadReplyRate(const LoadRunResult& load);
