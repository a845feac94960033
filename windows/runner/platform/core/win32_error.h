// Win32 error codes that the system's programs use, by name. Every failure in the native code is
// one of these values, whatever the operating system underneath reported.
#pragma once

#include <cstdint>

namespace kivovpn::platform {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
// Differs from 2 in what is missing: a folder on the way, not the last name. A test for "does not
// exist" usually needs both.
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidData = 13;
// A second code for lack of memory; a check for 8 alone misses it.
inline constexpr uint32_t kErrorOutOfMemory = 14;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorWriteProtect = 19;
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorWriteFault = 29;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorLockViolation = 33;
inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
// The end of a pipe conversation has several codes: 109 when the other end has gone, 232 while the
// pipe is closing, 233 when no process is at the other end.
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorSemTimeout = 121;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorBusy = 170;
// Not the same as 80: Win32 reports 80 when a file opened as new exists, and 183 for an existing
// folder or named object.
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorBadExeFormat = 193;
inline constexpr uint32_t kErrorFilenameExceedsRange = 206;
inline constexpr uint32_t kErrorFileTooLarge = 223;
inline constexpr uint32_t kErrorPipeBusy = 231;
inline constexpr uint32_t kErrorNoData = 232;
inline constexpr uint32_t kErrorPipeNotConnected = 233;
// Part of the data was delivered and the rest waits, unlike 122, where the caller's buffer was too
// small for the call.
inline constexpr uint32_t kErrorMoreData = 234;
// Equal to the WAIT_TIMEOUT result of the Win32 wait functions; 121 and 1460 are separate time-out
// codes, so comparing with one does not catch the others.
inline constexpr uint32_t kErrorWaitTimeout = 258;
inline constexpr uint32_t kErrorNoMoreItems = 259;
// Shares its value with kErrorNoMoreItems, so the two cannot be cases of one switch, and a process
// that exits with 259 looks as if it still ran.
inline constexpr uint32_t kStillActive = 259;  // the exit code read from a process that runs
// The client connected before the server began to wait: the pipe is usable, although the code
// arrives as an error.
inline constexpr uint32_t kErrorPipeConnected = 535;
inline constexpr uint32_t kErrorUnhandledException = 574;
inline constexpr uint32_t kErrorElevationRequired = 740;
inline constexpr uint32_t kErrorOperationAborted = 995;
// Means an overlapped operation has started and will finish later, not that it failed.
inline constexpr uint32_t kErrorIoPending = 997;
inline constexpr uint32_t kErrorChildMustBeVolatile = 1021;
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDisabled = 1058;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
// Only says that the service has a code of its own, which its status carries in a separate field.
inline constexpr uint32_t kErrorServiceSpecificError = 1066;
inline constexpr uint32_t kErrorProcessAborted = 1067;
// The service's entry stays until its last open handle closes, and its name cannot be reused
// before that.
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;
inline constexpr uint32_t kErrorOldWinVersion = 1150;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorCancelled = 1223;
inline constexpr uint32_t kErrorConnectionRefused = 1225;
inline constexpr uint32_t kErrorNetworkUnreachable = 1231;
inline constexpr uint32_t kErrorRevisionMismatch = 1306;
inline constexpr uint32_t kErrorRetry = 1237;
inline constexpr uint32_t kErrorTimeout = 1460;
inline constexpr uint32_t kErrorUnknownComponent = 1607;
inline constexpr uint32_t kErrorBadConfiguration = 1610;
inline constexpr uint32_t kErrorInstallAlreadyRunning = 1618;
inline constexpr uint32_t kErrorCantResolveFilename = 1921;
inline constexpr uint32_t kErrorObjectAlreadyExists = 5010;
inline constexpr uint32_t kErrorInvalidState = 5023;

// HRESULT-style trust statuses of signature verification.
inline constexpr uint32_t kTrustENoSignature = 0x800B0100;
// The high bit is set in these statuses, so they need an unsigned type: 0x80096010 is 2148098064
// here but negative as an int32_t.
inline constexpr uint32_t kTrustEBadDigest = 0x80096010;
inline constexpr uint32_t kCertEUntrustedRoot = 0x800B0109;
inline constexpr uint32_t kCertEWrongUsage = 0x800B0110;
inline constexpr uint32_t kCertEExpired = 0x800B0101;
inline constexpr uint32_t kCertECritical = 0x800B0105;
// No chain to a trusted root could be built, whereas kCertEUntrustedRoot means a chain was built
// and ended in a root that is not trusted.
inline constexpr uint32_t kCertEChaining = 0x800B010A;
inline constexpr uint32_t kCertECnNoMatch = 0x800B010F;
inline constexpr uint32_t kCertEInvalidPolicy = 0x800B0113;
inline constexpr uint32_t kCertEInvalidName = 0x800B0114;
// Concerns the signature on a certificate; kTrustEBadDigest concerns the signed content.
inline constexpr uint32_t kTrustECertSignature = 0x80096004;
inline constexpr uint32_t kTrustEBasicConstraints = 0x80096019;
// A certificate's encoding that does not decode.
inline constexpr uint32_t kCryptEAsn1BadTag = 0x8009310B;

}  // namespace kivovpn::platform
