-- Version 10: a record of each deleted revision (its GUID, its show and when), so that a sync
-- run can tell a revision deleted here from one this server has not received yet.
CREATE TABLE IF NOT EXISTS deletedrevisions (
    guid uuid PRIMARY KEY,
    showid bigint NOT NULL REFERENCES shows (id) ON DELETE CASCADE,
    deleted timestamp NOT NULL DEFAULT now()
);

CREATE INDEX IF NOT EXISTS deletedrevisions_showid ON deletedrevisions (showid);

CREATE INDEX IF NOT EXISTS deletedrevisions_deleted ON deletedrevisions (deleted);
