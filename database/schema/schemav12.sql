-- Version 12: a change of filehashes.refcount can be a HOT update (the new row version stays on
-- its page and no index gets a new entry), as nothing indexes refcount any more and every page
-- keeps room for new versions. The purge finds the contents of count 0 by a scan of filehashes.
-- The fill factor holds for pages written from now on; existing rows are not moved.
DROP INDEX IF EXISTS filehashes_unused;

ALTER TABLE filehashes SET (fillfactor = 70)
