// IDI_HOST as SVG, 32 x 32 units: a computer in front of a globe, sharp at any scale. Outlines
// are black; on a dark theme the window layer draws them in the theme's text colour.
#pragma once

constexpr const char HOST_SVG[] =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
<circle cx="20" cy="12" r="10.5" fill="#3D78C7" stroke="#000000" stroke-width="1.2"/>
<path d="M13 6 C16 4 19 6 18 9 C17 12 14 11 13 14 C12 11 11 8 13 6 Z M22 3.5 C25 4 28 7 28.5 10
 C26 10 24 12 25 15 C23 15 21 13 22 10 C22.5 8 20.5 6 22 3.5 Z M24 18 C26 17 28 16 29 15
 C28 19 25 21.5 22 22 C22 20 23 19 24 18 Z" fill="#58B24B" stroke="#276D56" stroke-width="0.6"/>
<rect x="1.5" y="12.5" width="17" height="12.5" rx="1" fill="#D4D4D4" stroke="#000000"/>
<rect x="3.5" y="14.5" width="13" height="8.5" fill="#2050A0"/>
<path d="M4.5 15.5 H10 L4.5 20 Z" fill="#60A0E0"/>
<rect x="7.5" y="25" width="5" height="2.5" fill="#A0A0A0" stroke="#000000" stroke-width="0.8"/>
<rect x="3.5" y="27.5" width="13" height="3" rx="0.8" fill="#D4D4D4" stroke="#000000"/>
</svg>)";
