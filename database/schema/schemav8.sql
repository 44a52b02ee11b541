-- Version 8: the revision's project file (a projectrevfiles row).
ALTER TABLE projectrevs ADD COLUMN IF NOT EXISTS projectfileid bigint;
