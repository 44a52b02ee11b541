-- Version 11: filehashes.refcount is kept once per statement instead of once per revision file.
-- Each statement that inserts, deletes or re-points revision files adds to each content it
-- touched the net number of references it gained or lost (rows already counted, so the cost
-- does not grow with the revisions that hold a content). The UPDATE takes the row lock and
-- reads the newest committed count, so concurrent statements add up exactly; the rows are
-- locked in the order of their ids first, so that two statements touching the same contents
-- wait for each other instead of deadlocking. A NULL hashid joins no content.
CREATE OR REPLACE FUNCTION lm_adjust_file_references() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'INSERT' THEN
        PERFORM 1 FROM filehashes WHERE id IN (SELECT hashid FROM lm_new_files)
            ORDER BY id FOR NO KEY UPDATE;
        UPDATE filehashes f SET refcount = f.refcount + d.n
            FROM (SELECT hashid, count(*) AS n FROM lm_new_files GROUP BY hashid) d
            WHERE f.id = d.hashid;
    ELSIF TG_OP = 'DELETE' THEN
        PERFORM 1 FROM filehashes WHERE id IN (SELECT hashid FROM lm_old_files)
            ORDER BY id FOR NO KEY UPDATE;
        UPDATE filehashes f SET refcount = f.refcount - d.n
            FROM (SELECT hashid, count(*) AS n FROM lm_old_files GROUP BY hashid) d
            WHERE f.id = d.hashid;
    ELSE
        PERFORM 1 FROM filehashes WHERE id IN (
            SELECT hashid FROM (SELECT hashid, 1 AS n FROM lm_new_files
                                UNION ALL SELECT hashid, -1 FROM lm_old_files) c
            GROUP BY hashid HAVING sum(n) <> 0)
            ORDER BY id FOR NO KEY UPDATE;
        UPDATE filehashes f SET refcount = f.refcount + d.n
            FROM (SELECT hashid, sum(n) AS n
                  FROM (SELECT hashid, 1 AS n FROM lm_new_files
                        UNION ALL SELECT hashid, -1 FROM lm_old_files) c
                  GROUP BY hashid HAVING sum(n) <> 0) d
            WHERE f.id = d.hashid;
    END IF;
    RETURN NULL;
END;
$$;

DROP TRIGGER IF EXISTS projectrevfiles_refcount ON projectrevfiles;

DROP FUNCTION IF EXISTS lm_recount_file_references();

DROP TRIGGER IF EXISTS projectrevfiles_refcount_insert ON projectrevfiles;

CREATE TRIGGER projectrevfiles_refcount_insert AFTER INSERT ON projectrevfiles
    REFERENCING NEW TABLE AS lm_new_files
    FOR EACH STATEMENT EXECUTE FUNCTION lm_adjust_file_references();

DROP TRIGGER IF EXISTS projectrevfiles_refcount_delete ON projectrevfiles;

CREATE TRIGGER projectrevfiles_refcount_delete AFTER DELETE ON projectrevfiles
    REFERENCING OLD TABLE AS lm_old_files
    FOR EACH STATEMENT EXECUTE FUNCTION lm_adjust_file_references();

DROP TRIGGER IF EXISTS projectrevfiles_refcount_update ON projectrevfiles;

CREATE TRIGGER projectrevfiles_refcount_update AFTER UPDATE ON projectrevfiles
    REFERENCING OLD TABLE AS lm_old_files NEW TABLE AS lm_new_files
    FOR EACH STATEMENT EXECUTE FUNCTION lm_adjust_file_references();

-- A content row counts afresh when it is inserted, and when a statement of its own (not the
-- triggers above) writes refcount, so whatever a caller writes there, the count stays exact.
DROP TRIGGER IF EXISTS filehashes_refcount ON filehashes;

CREATE TRIGGER filehashes_refcount BEFORE INSERT ON filehashes
    FOR EACH ROW EXECUTE FUNCTION lm_count_file_references();

DROP TRIGGER IF EXISTS filehashes_refcount_written ON filehashes;

CREATE TRIGGER filehashes_refcount_written BEFORE UPDATE OF refcount ON filehashes
    FOR EACH ROW WHEN (pg_trigger_depth() = 0) EXECUTE FUNCTION lm_count_file_references();

-- The counts a catalogue brings from version 10, made exact once.
UPDATE filehashes f SET refcount = c.n
    FROM (SELECT h.id, count(p.id) AS n FROM filehashes h
          LEFT JOIN projectrevfiles p ON p.hashid = h.id GROUP BY h.id) c
    WHERE f.id = c.id AND f.refcount <> c.n
