#include "halbo/scan.h"

#include <cstdint>

#include "common/report.h"
#include "halbo/message.h"
#include "halbo/msgapi_report.h"
#include "halbo/run.h"
#include "msgapi/msgapi.h"

void ScanArea(const AreaRec& area) {
  ConsoleAndLog("Processing area %s\n", area.tag.c_str());
  CurrentArea = MsgOpenArea(area.path.c_str(), MSGAREA_NORMAL, area.baseType);
  if (CurrentArea == nullptr) {
    ReportMsgApiError();
    return;
  }
  if (MsgLock(CurrentArea) != 0) {
    ReportMsgApiError();
    if (MsgCloseArea(CurrentArea) != 0) ReportMsgApiError();
    CurrentArea = nullptr;
    return;
  }
  dword hw = MsgGetHighWater(CurrentArea);
  dword high = CurrentArea->high_msg;

  ScanBuffers* buffers = NewScanBuffers();
  ScanCounts counts;
  if (hw < high) {
    ProcessMessage(area, hw + 1, &counts, buffers);
    for (dword left = high - hw - 1; left > 0; --left) {
      ProcessMessage(area, MSGNUM_NEXT, &counts, buffers);
    }
  }
  dword firstUnwritten = FirstUnwrittenMsg(buffers);
  FreeScanBuffers(buffers);

  // The mark stays below a message one of whose copies could not be written.
  dword mark = CurrentArea->high_msg;
  if (firstUnwritten != 0 && firstUnwritten - 1 < mark) mark = firstUnwritten - 1;
  if (!(area.baseType == MSGTYPE_SDM && mark == 0)) MsgSetHighWater(CurrentArea, mark);
  MsgUnlock(CurrentArea);
  if (MsgCloseArea(CurrentArea) != 0) ReportMsgApiError();
  CurrentArea = nullptr;
  ConsoleAndLog("Public: %u, sent %u, Private: %u, sent %u\n", unsigned{counts.publicSeen},
                unsigned{counts.publicSent}, unsigned{counts.privateSeen},
                unsigned{counts.privateSent});
}
