// The owner of a set of precompiled headers: built with the flags of the targets that reuse them.
