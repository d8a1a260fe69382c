// Source of the shared precompiled header of the engine libraries.
