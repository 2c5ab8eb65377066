// Carrier of the precompiled common headers; the build reuses its
// precompiled header for the other targets and links nothing from it.
int talvenor_pch_stub() { return 0; }
