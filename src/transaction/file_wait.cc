/*
 * Gives a failing file step one deadline for all its retries, paces them, and turns the final
 * failure into a message and an exception. A caller loops on Again() while its step fails; when
 * that returns false, the caller decides how to report it.
 */
#include "transaction/file_wait.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <thread>

#include "automation/automation_error.h"
#include "automation/error_numbers.h"
#include "company/installation.h"
#include "state/message_texts.h"
#include "platform/platform.h"

namespace qv {

std::chrono::milliseconds FileWaitBound() {
  const std::string text = ReadSetting("FileWaitMs");
  long long ms = 0;
  const char* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, ms);
  // Trailing text counts as malformed: "5s" parses 5 but stops before the end, so the default
  // applies.
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end || ms < 0) {
    return kDefaultFileWait;
  }
  return std::min(std::chrono::milliseconds(ms), kMaxFileWait);
}

bool FileWait::Again() {
  ++failures_;
  const auto now = Clock::now();
  if (!deadline_) deadline_ = now + FileWaitBound();
  // Tested before the deadline, so quiet retries happen even with a bound of 0.
  if (failures_ <= rule_.quiet_failures) return true;
  if (now >= *deadline_) return false;
  // With the default rule: 1000, 2000, 4000 up to 64000, then 100000 us.
  pause_ = pause_.count() == 0 ? rule_.first_pause : std::min(pause_ * 2, rule_.max_pause);
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline_ - now);
  // Cutting the sleep to the time left allows one last try at the deadline.
  std::this_thread::sleep_for(std::min(pause_, left));
  return true;
}

std::string FileInUseText(const Status& last) {
  return IndexMessage(kMsgFileInUse) + ": " + last.ToString();
}

void RaiseFileInUse(const Status& last) {
  const std::string text = FileInUseText(last);
  Platform().messages->Show(kApplicationTitle, text, MessageLevel::kExclamation);
  throw AutomationError(kErrPermissionDenied, text);
}

std::string FileAccessText(const Status& failure) {
  return "Error de acceso a la ruta o el archivo: " + failure.ToString();
}

void RaiseFileAccess(const Status& failure) {
  const std::string text = FileAccessText(failure);
  // Shown before the throw, so the message appears even if a caller catches the error.
  Platform().messages->Show(kApplicationTitle, text, MessageLevel::kExclamation);
  throw AutomationError(kErrPathFileAccess, text);
}

}  // namespace qv
