// Boot partition lock, mounting, directory checksums and system queries live here.
