/*
 * Maps Win32 error codes to the system's English message texts, with a fallback text for codes not
 * listed. It also builds the logged form, which appends the HRESULT as eight uppercase hexadecimal
 * digits.
 */
#include "platform/win32_error.hpp"

namespace tarvelo::platform {

std::string Win32Error::system_message() const {
  switch (code) {
    case kErrorSuccess: return "The operation completed successfully.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorPathNotFound: return "The system cannot find the path specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidData: return "The data is invalid.";
    case kErrorNotReady: return "The device is not ready.";
    case kErrorGenFailure: return "A device attached to the system is not functioning.";
    case kErrorFileExists: return "The file exists.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorMoreData: return "More data is available.";
    case kErrorInvalidFlags: return "Invalid flags.";
    case kErrorNotFound: return "Element not found.";
    case kErrorNetworkUnreachable: return "The network location cannot be reached.";
    case kErrorNoSuchLogonSession:
      return "A specified logon session does not exist. It may already have been terminated.";
    // Codes outside the table give their decimal value, so 1234 becomes "Unknown error 1234".
    default: return fmt::format("Unknown error {}", code);
  }
}

std::string Win32Error::message() const {
  // The text comes first and the HRESULT follows in parentheses, zero-padded to eight digits.
  return fmt::format("{} (0x{:08X})", system_message(), hresult());
}

}  // namespace tarvelo::platform
