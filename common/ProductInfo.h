// The product facts, written once: the installation record, the About box, the
// window title, the error boxes and the build (CMake reads kVersion from here)
// all take them from this header.
#pragma once

namespace parlanto::product {

inline constexpr char kName[] = "Instrument Parlanto";
inline constexpr char kVersion[] = "1.4.0";
inline constexpr unsigned kVersionMajor = 1;
inline constexpr unsigned kVersionMinor = 4;
inline constexpr char kCopyright[] = "Copyright (C) 2026 Ostvale GmbH";
inline constexpr char kComment[] = "Tool for basic 488.2 instrument communication.";
inline constexpr char kOrganization[] = "Ostvale";
// The desktop's name for the program: its desktop entry, icon and metainfo.
inline constexpr char kDesktopId[] = "de.ostvale.parlanto";
// The title of every error box of the program.
inline constexpr char kErrorTitle[] = "Instrument Parlanto - Error";

}  // namespace parlanto::product
