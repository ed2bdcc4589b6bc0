// SPDX-License-Identifier: GPL-2.0-or-later
// Between the process services that every host shares and the file of its host family.
#pragma once

// The open-file limit is to be asked of the host again at the next OpenFileLimit.
void ForgetOpenFileLimit();
