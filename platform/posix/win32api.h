// The Win32 subset this project uses, declared for POSIX systems.
//
// Names, types, values and results follow the Windows API so that the
// subsystems compile unchanged on both legs. The implementation lives in
// platform/posix/*.cpp and is built as libprnplatform.so, so that every
// module of a process shares one table of handles, windows and keys.
#pragma once

#include <cstddef>
#include <cstdint>

// Types, constants and calls: one home, shared with applications, which get
// it installed beside prnrelay.h.
#include "prnrelay_win32.h"

// ---- Device mode ----------------------------------------------------------
// The public device-mode structure, 220 bytes at the documented offsets. Only
// the printer view of its first union is declared; the display view
// (dmPosition, dmDisplayOrientation, dmDisplayFixedOutput) shares those bytes.
#define CCHDEVICENAME 32
#define CCHFORMNAME 32
typedef struct _devicemodeW {
  WCHAR dmDeviceName[CCHDEVICENAME];  // 0
  WORD dmSpecVersion;                 // 64
  WORD dmDriverVersion;               // 66
  WORD dmSize;                        // 68
  WORD dmDriverExtra;                 // 70
  DWORD dmFields;                     // 72
  SHORT dmOrientation;                // 76
  SHORT dmPaperSize;                  // 78
  SHORT dmPaperLength;                // 80
  SHORT dmPaperWidth;                 // 82
  SHORT dmScale;                      // 84
  SHORT dmCopies;                     // 86
  SHORT dmDefaultSource;              // 88
  SHORT dmPrintQuality;               // 90
  SHORT dmColor;                      // 92
  SHORT dmDuplex;                     // 94
  SHORT dmYResolution;                // 96
  SHORT dmTTOption;                   // 98
  SHORT dmCollate;                    // 100
  WCHAR dmFormName[CCHFORMNAME];      // 102
  WORD dmLogPixels;                   // 166
  DWORD dmBitsPerPel;                 // 168
  DWORD dmPelsWidth;                  // 172
  DWORD dmPelsHeight;                 // 176
  union {
    DWORD dmDisplayFlags;
    DWORD dmNup;
  };                                  // 180
  DWORD dmDisplayFrequency;           // 184
  DWORD dmICMMethod;                  // 188
  DWORD dmICMIntent;                  // 192
  DWORD dmMediaType;                  // 196
  DWORD dmDitherType;                 // 200
  DWORD dmReserved1;                  // 204
  DWORD dmReserved2;                  // 208
  DWORD dmPanningWidth;               // 212
  DWORD dmPanningHeight;              // 216
} DEVMODEW, *PDEVMODEW, *LPDEVMODEW;

#define DM_SPECVERSION 0x0401
#define DMORIENT_PORTRAIT 1
#define DMORIENT_LANDSCAPE 2
#define DMRES_DRAFT (-1)
#define DMRES_LOW (-2)
#define DMRES_MEDIUM (-3)
#define DMRES_HIGH (-4)
