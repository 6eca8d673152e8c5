// Cluster role and state queries of the high-availability library live here.
