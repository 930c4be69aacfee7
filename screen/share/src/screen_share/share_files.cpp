#include "screen_share/share_files.hpp"

namespace zorvik::screen {

Json rtcLiveSessionFile(const RTCSession& session, std::string_view binding) {
  Json file = session.object();
  file["schema"] = 1;
  file["binding_id"] = binding;
  return file;
}

Json rtcEndedSessionFile() {
  return Json{{"enabled", false}, {"schema", 1}};
}

}  // namespace zorvik::screen
