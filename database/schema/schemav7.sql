-- Version 7: aliases of categories and styles (0: not an alias).
ALTER TABLE styles ADD COLUMN IF NOT EXISTS aliasid bigint NOT NULL DEFAULT 0;

ALTER TABLE categories ADD COLUMN IF NOT EXISTS aliasid bigint NOT NULL DEFAULT 0;
