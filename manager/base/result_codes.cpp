/*
 * Turns result codes and access statuses into text for the log, the user and test messages. The
 * lookups return views of string literals, which stay valid for the whole run, and an empty view
 * means that there is no text. AccessReason and the stream operator test for that emptiness before
 * they add brackets.
 */
#include "manager/base/result_codes.h"

#include <cstdio>
#include <ostream>

namespace zuno {

// A new program code needs a case here, or it prints as a bare number.
std::string_view ResultName(Result code) {
  switch (code) {
    case kOk: return "Ok";
    case kLinkOutOfMemory: return "LinkOutOfMemory";
    case kLinkWriteFailed: return "LinkWriteFailed";
    case kLinkReadFailed: return "LinkReadFailed";
    case kLinkShortResponse: return "LinkShortResponse";
    case kLinkBadSync: return "LinkBadSync";
    case kLinkBadHeaderCrc: return "LinkBadHeaderCrc";
    case kLinkResponseTooLong: return "LinkResponseTooLong";
    case kLinkLengthMismatch: return "LinkLengthMismatch";
    case kLinkBadDataCrc: return "LinkBadDataCrc";
    case kLinkBufferTooSmall: return "LinkBufferTooSmall";
    case kImageCannotOpen: return "ImageCannotOpen";
    case kImageBadMagic: return "ImageBadMagic";
    case kImageBadHeaderCrc: return "ImageBadHeaderCrc";
    case kImageBadPayloadCrc: return "ImageBadPayloadCrc";
    case kImageBadLength: return "ImageBadLength";
    case kImageNoLoader: return "ImageNoLoader";
    case kImageNotNewer: return "ImageNotNewer";
    case kAdapterNotBack: return "AdapterNotBack";
    case kAdapterWrongMode: return "AdapterWrongMode";
    // The adapter's own statuses end here, kStatusRamboot among them.
    default: return {};
  }
}

// Covers the image and reconnection codes. Link codes such as kLinkBadSync give an empty view, so
// a caller must be ready to show the number or name instead.
std::string_view ResultDescription(Result code) {
  switch (code) {
    case kImageCannotOpen: return "файл не открывается, пуст или слишком велик";
    case kImageBadMagic: return "это не образ обновления: неверная сигнатура";
    case kImageBadHeaderCrc: return "заголовок образа повреждён: неверная контрольная сумма";
    case kImageBadPayloadCrc: return "данные образа повреждены: неверная контрольная сумма";
    case kImageBadLength: return "длина образа не совпадает с его заголовком";
    case kImageNoLoader: return "в образе нет загрузчика обновления";
    case kImageNotNewer: return "образ не новее прошивки адаптера";
    case kAdapterNotBack: return "адаптер не вернулся после запуска загрузчика";
    case kAdapterWrongMode: return "адаптер вернулся в другом режиме";
    default: return {};
  }
}

std::string_view AccessStatusDescription(AccessStatus status) {
  // Without a default, a compiler that warns about unhandled enumerators can point out a status
  // added without a text.
  switch (status) {
    case AccessStatus::kDone: return {};
    case AccessStatus::kNoDevice: return "устройство не найдено";
    case AccessStatus::kAccessRefused: return "нет доступа к устройству: система его не даёт";
    case AccessStatus::kBusy: return "устройство занято другой программой или драйвером";
    case AccessStatus::kTimeOut: return "время ожидания истекло";
    case AccessStatus::kGone: return "адаптер отключён";
    case AccessStatus::kStalled: return "конечная точка остановлена (stall)";
    case AccessStatus::kIoError: return "ошибка ввода-вывода USB";
  }
  // Reached only by a value that matches no enumerator; it reads as an I/O error, in line with
  // AccessStatusFromNumber.
  return "ошибка ввода-вывода USB";
}

std::string AccessReason(const AccessResult& result) {
  std::string reason(AccessStatusDescription(result.status));
  // The detail goes in brackets only after a description. kDone has none, so its detail stands
  // bare, and with no detail either the reason is empty.
  if (!result.detail.empty()) reason += reason.empty() ? result.detail : " (" + result.detail + ")";
  return reason;
}

std::string FormatResultCode(Result code) {
  // Needs 11 bytes: the prefix, eight digits and the terminator. A 32-bit value never takes more
  // than eight digits.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

std::ostream& operator<<(std::ostream& out, Result code) {
  // Written as a ready string, so a number base set on the stream does not change the digits.
  out << FormatResultCode(code);
  // kLinkBadSync prints as "0x00002005 (LinkBadSync)", kStatusRamboot as "0x00000002" alone.
  if (const std::string_view name = ResultName(code); !name.empty()) out << " (" << name << ")";
  return out;
}

}  // namespace zuno
