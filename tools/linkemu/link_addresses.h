// The addresses the emulator gives the two sides of its link: the prober's side a, the far
// side b. The emulator sets them up and its clients send to them.
#pragma once

constexpr char PROBER_ADDRESS[] = "198.18.0.1";
constexpr char FAR_ADDRESS[] = "198.18.0.2";
constexpr char PROBER_ADDRESS6[] = "2001:db8::1";
constexpr char FAR_ADDRESS6[] = "2001:db8::2";
