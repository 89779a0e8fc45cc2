// The translation unit that the shared precompiled headers are built for
// (see tarnel_pch_targets in tarnel.cmake); it has no code of its own.
