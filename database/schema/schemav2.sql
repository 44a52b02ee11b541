-- Version 2: rights and descriptions of roles, deleted accounts, server statistics.
-- Statements are separated by blank lines.
ALTER TABLE roles
    ADD COLUMN IF NOT EXISTS description text,
    ADD COLUMN IF NOT EXISTS read boolean NOT NULL DEFAULT false,
    ADD COLUMN IF NOT EXISTS write boolean NOT NULL DEFAULT false,
    ADD COLUMN IF NOT EXISTS admin boolean NOT NULL DEFAULT false,
    ADD COLUMN IF NOT EXISTS styles boolean NOT NULL DEFAULT false,
    ADD COLUMN IF NOT EXISTS shows boolean NOT NULL DEFAULT false;

ALTER TABLE users
    ADD COLUMN IF NOT EXISTS description text,
    ADD COLUMN IF NOT EXISTS deleted boolean NOT NULL DEFAULT false;

ALTER TABLE serverinfo
    ADD COLUMN IF NOT EXISTS totalsize bigint NOT NULL DEFAULT 0,
    ADD COLUMN IF NOT EXISTS totalfiles bigint NOT NULL DEFAULT 0,
    ADD COLUMN IF NOT EXISTS actualsize bigint NOT NULL DEFAULT 0,
    ADD COLUMN IF NOT EXISTS actualfiles bigint NOT NULL DEFAULT 0;
