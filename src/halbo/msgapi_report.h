// SPDX-License-Identifier: GPL-2.0-or-later
// Halbo's report of the current message-base error.
#pragma once

#include "common/report.h"
#include "msgapi/msgapi.h"

// Issues the text for the current msgapierr through ConsoleAndLog; the code is not reset.
inline void ReportMsgApiError() {
  ReportMsgApiError(msgapierr);
}
