-- Version 4: finalised revisions, and per show the count of its finalised revisions and the
-- time of the last one. Revisions that exist already count as finalised.
ALTER TABLE projectrevs ADD COLUMN IF NOT EXISTS completed boolean NOT NULL DEFAULT true;

ALTER TABLE projectrevs ALTER COLUMN completed SET DEFAULT false;

ALTER TABLE shows
    ADD COLUMN IF NOT EXISTS revisions integer NOT NULL DEFAULT 0,
    ADD COLUMN IF NOT EXISTS lastrev timestamp;

-- shows.revisions is always the number of the show's finalised revisions: every insert or
-- update of a shows row counts afresh.
CREATE OR REPLACE FUNCTION lm_count_show_revisions() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    NEW.revisions := (SELECT count(*) FROM projectrevs pr JOIN projects p ON p.id = pr.projectid
                      WHERE p.showid = NEW.id AND pr.completed);
    RETURN NEW;
END;
$$;

DROP TRIGGER IF EXISTS shows_revisions ON shows;

CREATE TRIGGER shows_revisions BEFORE INSERT OR UPDATE ON shows
    FOR EACH ROW EXECUTE FUNCTION lm_count_show_revisions();

-- A revision that appears, disappears, is finalised or moves touches the shows involved.
CREATE OR REPLACE FUNCTION lm_recount_show_revisions() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP IN ('UPDATE', 'DELETE') THEN
        UPDATE shows SET revisions = revisions
            WHERE id = (SELECT showid FROM projects WHERE id = OLD.projectid);
    END IF;
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        UPDATE shows SET revisions = revisions
            WHERE id = (SELECT showid FROM projects WHERE id = NEW.projectid);
    END IF;
    RETURN NULL;
END;
$$;

DROP TRIGGER IF EXISTS projectrevs_revisions ON projectrevs;

CREATE TRIGGER projectrevs_revisions AFTER INSERT OR DELETE OR UPDATE OF completed, projectid
    ON projectrevs FOR EACH ROW EXECUTE FUNCTION lm_recount_show_revisions();

UPDATE shows SET revisions = revisions;
