-- Name search matches substrings (LOWER(name) LIKE '%text%'), which only a trigram
-- index can serve. pg_trgm ships with PostgreSQL's contrib modules and is a trusted
-- extension, so the database owner may install it. Where it is missing or not
-- permitted, the search still works, only without this index.
DO $$
BEGIN
    CREATE EXTENSION IF NOT EXISTS pg_trgm;
    CREATE INDEX IF NOT EXISTS servers_live_lower_name_trgm_idx ON servers
        USING GIN (LOWER(name) gin_trgm_ops) WHERE deleted_at IS NULL;
EXCEPTION
    WHEN insufficient_privilege OR undefined_file OR feature_not_supported THEN
        RAISE NOTICE 'pg_trgm unavailable (%), name search runs without a trigram index', SQLERRM;
END
$$;
