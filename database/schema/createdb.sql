-- Creates the catalogue database. The server writes its database name in place of the
-- quoted name below.
CREATE DATABASE "lmProjectServer" WITH ENCODING 'UTF8' TEMPLATE template0;
