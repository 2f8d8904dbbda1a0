/*
 * Builds message box requests from the caller's texts, copying each through withoutNul, so that a
 * NUL between "a" and "b" leaves "ab" instead of "a".
 */
#include "platform/dialogs.h"

namespace kestrova::platform {

namespace {

std::string withoutNul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\0') out += c;
  return out;
}

}  // namespace

MessageBoxRequest confirmBox(std::string_view title, std::string_view text, unsigned flags) {
  return {withoutNul(title), withoutNul(text), flags};
}

MessageBoxRequest startupErrorBox(const Error& error) {
  return {"Kestrova", withoutNul(error.Message()), kBoxOk | kBoxIconError};
}

}  // namespace kestrova::platform
