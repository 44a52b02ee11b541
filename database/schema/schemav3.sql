-- Version 3: categories; a revision belongs to at most one category (0 means none).
CREATE SEQUENCE IF NOT EXISTS categories_id_seq;

CREATE TABLE IF NOT EXISTS categories (
    id bigint PRIMARY KEY DEFAULT nextval('categories_id_seq'),
    guid uuid,
    name text,
    description text,
    showid bigint REFERENCES shows (id) ON DELETE CASCADE
);

ALTER TABLE projectrevs ADD COLUMN IF NOT EXISTS categoryid bigint DEFAULT 0;
