"""The test suite: test modules here, what they share in helpers/, the
programs they run as children in children/, C sources in fault/ and fuse/."""
