-- Version 9: indexes for the look-ups of the commands and the sync runs.
CREATE INDEX IF NOT EXISTS projectrevfiles_projectrevid ON projectrevfiles (projectrevid);

CREATE INDEX IF NOT EXISTS projectrevfiles_guid ON projectrevfiles (guid);

CREATE INDEX IF NOT EXISTS filehashes_hash ON filehashes (hash, filesize);

CREATE INDEX IF NOT EXISTS filehashes_unused ON filehashes (refcount) WHERE refcount = 0;

CREATE INDEX IF NOT EXISTS projects_showid ON projects (showid);

CREATE INDEX IF NOT EXISTS projects_guid ON projects (guid);

CREATE INDEX IF NOT EXISTS projectrevs_projectid ON projectrevs (projectid);

CREATE INDEX IF NOT EXISTS projectrevs_guid ON projectrevs (guid);

CREATE INDEX IF NOT EXISTS shows_guid ON shows (guid);

CREATE INDEX IF NOT EXISTS categories_showid ON categories (showid);

CREATE INDEX IF NOT EXISTS styles_showid ON styles (showid);

CREATE INDEX IF NOT EXISTS userroles_userid ON userroles (userid);

CREATE INDEX IF NOT EXISTS showaccess_showid ON showaccess (showid);

CREATE INDEX IF NOT EXISTS filehashes_smallhash ON filehashes (smallhash, filesize);

CREATE INDEX IF NOT EXISTS projectrevfiles_identity ON projectrevfiles (projectrevid, upper(filename), upper(filepath));
