"""Parts of the fault suite: processes, files written, deletions seen, figures."""
