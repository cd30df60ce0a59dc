// The status images as SVG, 16 x 16 units each, in the order of their indices: error,
// pinging, reply, timeout, separator, result (bandwidth), capacity, unsteady capacity. Drawn on a
// transparent background, so that they are sharp at any scale. Outlines are black; on a dark theme
// the window layer draws them in the theme's text colour.
#pragma once

namespace status_icons_svg
{
// A yellow warning triangle with an exclamation mark.
constexpr const char ERROR_SVG[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
<path d="M8 1.2 L15.2 14.6 H0.8 Z" fill="#FFD800" stroke="#000000" stroke-width="1.2"
 stroke-linejoin="round"/>
<rect x="7.1" y="5.2" width="1.8" height="5.2" fill="#000000"/>
<rect x="7.1" y="11.4" width="1.8" height="1.8" fill="#000000"/>
</svg>)";

// A computer: a screen on a stand.
constexpr const char PINGING_SVG[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
<rect x="1.5" y="1.5" width="13" height="9.5" rx="0.8" fill="#D4D4D4" stroke="#000000"/>
<rect x="3.2" y="3.2" width="9.6" height="6" fill="#2050A0"/>
<path d="M4.3 4.3 H8.5 L4.3 7.5 Z" fill="#60A0E0"/>
<rect x="6.5" y="11" width="3" height="1.8" fill="#A0A0A0" stroke="#000000" stroke-width="0.8"/>
<rect x="3.5" y="12.8" width="9" height="2" rx="0.5" fill="#D4D4D4" stroke="#000000"/>
</svg>)";

// Dashes running into a small computer.
constexpr const char REPLY_SVG[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
<rect x="0.5" y="6.8" width="2.2" height="2.2" fill="#000000"/>
<rect x="3.6" y="6.8" width="2.2" height="2.2" fill="#000000"/>
<rect x="8.5" y="3.5" width="7" height="6.5" rx="0.6" fill="#D4D4D4" stroke="#000000"/>
<rect x="9.8" y="4.8" width="4.4" height="3.9" fill="#2050A0"/>
<rect x="9.5" y="11" width="5" height="2" fill="#A0A0A0" stroke="#000000" stroke-width="0.8"/>
</svg>)";

// A clock face.
constexpr const char TIMEOUT_SVG[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
<circle cx="8" cy="8" r="6.8" fill="#FFFFFF" stroke="#000000" stroke-width="1.3"/>
<path d="M8 3.6 V8 H11.4" fill="none" stroke="#000000" stroke-width="1.4"
 stroke-linecap="round"/>
<circle cx="8" cy="8" r="0.9" fill="#D02020"/>
</svg>)";

// A horizontal line.
constexpr const char SEPARATOR_SVG[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
<rect x="0" y="7" width="16" height="1.2" fill="#606060"/>
<rect x="0" y="8.2" width="16" height="1" fill="#D4D4D4"/>
</svg>)";

// The bandwidth found: bars rising to the right under a green arrow.
constexpr const char RESULT_SVG[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
<rect x="1.5" y="10" width="3" height="4.5" fill="#60A0E0" stroke="#000000"/>
<rect x="6.5" y="7" width="3" height="7.5" fill="#3D78C7" stroke="#000000"/>
<rect x="11.5" y="4" width="3" height="10.5" fill="#2050A0" stroke="#000000"/>
<path d="M1 7 L6 2.5 L8.5 4.5 L12.5 1" fill="none" stroke="#2E8B3A" stroke-width="1.6"
 stroke-linecap="round" stroke-linejoin="round"/>
</svg>)";

// The path's capacity: a gauge with one blue scale and its needle near the top, a measure
// and no warning (a needle in a red zone read as an overloaded path).
constexpr const char CAPACITY_SVG[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
<path d="M1 12.5 A7 7 0 0 1 15 12.5 Z" fill="#FFFFFF" stroke="#000000" stroke-width="1.2"
 stroke-linejoin="round"/>
<path d="M3 12 A5 5 0 0 1 13 12" fill="none" stroke="#3A7BD5" stroke-width="1.6"/>
<path d="M8 12.5 L8.9 6.3" stroke="#000000" stroke-width="1.4" stroke-linecap="round"/>
<circle cx="8" cy="12.5" r="1.3" fill="#000000"/>
<rect x="1" y="13.3" width="14" height="1.4" fill="#000000"/>
</svg>)";

// A capacity too unsteady for one figure: the gauge's needle swinging across an orange arc.
constexpr const char UNSTEADY_SVG[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
<path d="M1 12.5 A7 7 0 0 1 15 12.5 Z" fill="#FFFFFF" stroke="#000000" stroke-width="1.2"
 stroke-linejoin="round"/>
<path d="M3 12 A5 5 0 0 1 13 12" fill="none" stroke="#E07000" stroke-width="1.6"/>
<path d="M8 12.5 L4.6 7.4 M8 12.5 L11.4 7.4" stroke="#000000" stroke-width="1.1"
 stroke-linecap="round" stroke-dasharray="1.4 1"/>
<circle cx="8" cy="12.5" r="1.3" fill="#000000"/>
<rect x="1" y="13.3" width="14" height="1.4" fill="#000000"/>
</svg>)";

constexpr const char* const IMAGES[] = {ERROR_SVG,     PINGING_SVG, REPLY_SVG,    TIMEOUT_SVG,
                                        SEPARATOR_SVG, RESULT_SVG,  CAPACITY_SVG, UNSTEADY_SVG};
} // namespace status_icons_svg
